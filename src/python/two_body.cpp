#include "python/groups.hpp"

namespace tervalo::two_body {

int register_group(PyObject*) { return 0; }

}  // namespace tervalo::two_body
