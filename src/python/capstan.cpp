#include "python/groups.hpp"

namespace tervalo::capstan {

int register_group(PyObject*) { return 0; }

}  // namespace tervalo::capstan
