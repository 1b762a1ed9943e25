#include "python/groups.hpp"

namespace tervalo::py_v3 {

int register_group(PyObject*) { return 0; }

}  // namespace tervalo::py_v3
