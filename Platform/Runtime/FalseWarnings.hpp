#pragma once

// Silences one GCC warning around the one statement GCC wrongly names, leaving it on everywhere
// else; each use says why the warning is false there. GCC 12, optimising, reports:
// - "-Wrestrict": for a string concatenation that starts with a literal ("." + name), a memcpy
//   of more bytes than any string holds that "may overlap" (GCC bug 105329, the optimiser's
//   view of std::string::insert);
// - "-Wmaybe-uninitialized": a copy of a std::optional's value read on a path where the
//   optional is empty, which the code never takes;
// - "-Wmismatched-new-delete": an Asio coroutine's frame freed with a delete that does not match
//   its new, where Asio's frame type allocates and frees it with its own matching pair.
//   PLATFORM_FALSE_WARNING_BEGIN("-Wrestrict")
//   return "\"" + text + "\"";
//   PLATFORM_FALSE_WARNING_END
// Other compilers do not know every GCC warning name, so this is GCC's alone.
#if defined(__GNUC__) && !defined(__clang__)
#define PLATFORM_FALSE_WARNING_PRAGMA(text) _Pragma(#text)
#define PLATFORM_FALSE_WARNING_BEGIN(name) \
  _Pragma("GCC diagnostic push") PLATFORM_FALSE_WARNING_PRAGMA(GCC diagnostic ignored name)
#define PLATFORM_FALSE_WARNING_END _Pragma("GCC diagnostic pop")
#else
#define PLATFORM_FALSE_WARNING_BEGIN(name)
#define PLATFORM_FALSE_WARNING_END
#endif
