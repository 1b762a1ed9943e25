#include "python/groups.hpp"

namespace tervalo::nonlinear {

int register_group(PyObject*) { return 0; }

}  // namespace tervalo::nonlinear
