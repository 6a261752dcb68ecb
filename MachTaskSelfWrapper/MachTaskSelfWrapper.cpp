/*
 * Supplies the current process id, cast to unsigned 32 bits.
 */
#include "MachTaskSelfWrapper/MachTaskSelfWrapper.hpp"

#include <unistd.h>

extern "C" std::uint32_t get_current_task_port(void) { return static_cast<std::uint32_t>(::getpid()); }
