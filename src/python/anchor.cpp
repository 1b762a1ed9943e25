#include "python/groups.hpp"

namespace tervalo::anchor {

int register_group(PyObject*) { return 0; }

}  // namespace tervalo::anchor
