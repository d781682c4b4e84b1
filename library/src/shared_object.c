/* The shared object carries the whole archive; this unit only gives the
   target a source of its own. */
typedef int vpc_shared_object_unit;
