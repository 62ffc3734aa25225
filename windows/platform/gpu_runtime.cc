// The Windows platform's GPU runtime: the vendor's libraries, loaded at run time (the service
// asks for it through zolva::gpu::runtime()).
#include "zolvaserver/gpu/dll/dll_runtime.h"

zolva::gpu::Runtime& zolva::gpu::linked_runtime() {
  // Lives for the whole process, as the other platforms' runtimes do.
  static Runtime* runtime = make_dll_runtime().release();
  return *runtime;
}
