// Placeholder entry; replaced by the module body.
#include <Python.h>

static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "_nativecore", nullptr, 0, nullptr, slots,
                          nullptr, nullptr, nullptr};
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__nativecore() {
    return PyModuleDef_Init(&def);
}
