/*
 * Returns the version as a static string that callers must not free.
 */
#include "velmora_pades_core.h"

extern "C" VPC_API const char* vpc_version(void) { return "0.1.13"; }
