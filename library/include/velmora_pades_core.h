/* C interface of the PAdES signing library. Valid C and C++. */
#ifndef VELMORA_PADES_CORE_H
#define VELMORA_PADES_CORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(VPC_BUILDING_LIBRARY)
#define VPC_API __attribute__((visibility("default")))
#else
#define VPC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Library version text, static storage. */
VPC_API const char* vpc_version(void);

#ifdef __cplusplus
}
#endif

#endif
