#include "python/groups.hpp"

namespace tervalo::batch {

int register_group(PyObject*) { return 0; }

}  // namespace tervalo::batch
