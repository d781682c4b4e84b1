/* The shared object carries the whole archive. This unit also compiles the
   public header as C, so that it stays valid C with its layout checks. */
#include "velmora_pades_core.h"

typedef int vpc_shared_object_unit;
