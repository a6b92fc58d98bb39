// The static launcher's memcpy and memmove under names of their own, so that
// this test program, which keeps its C library's, can call them.
#define memcpy zirven_copy_memcpy
#define memmove zirven_copy_memmove
#include "memcpy.cpp"
