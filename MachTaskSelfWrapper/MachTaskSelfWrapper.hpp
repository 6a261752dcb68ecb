#pragma once

#include <cstdint>

// The calling process's own handle for memory statistics, as a plain C routine: its process id
// (the key of its /proc entry). Never fails.
extern "C" std::uint32_t get_current_task_port(void);
