// Forced into every source of the Windows compile. libpci's public header is Debian's, configured
// for Linux: its types.h names the BSD integer types of glibc's <sys/types.h>, which the Windows C
// runtime does not have. They are the fixed-width types.
#pragma once

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

typedef uint8_t u_int8_t;
typedef uint16_t u_int16_t;
typedef uint32_t u_int32_t;
