#include "python/groups.hpp"

namespace tervalo::physics {

int register_group(PyObject*) { return 0; }

}  // namespace tervalo::physics
