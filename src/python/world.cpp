#include "python/groups.hpp"

namespace tervalo::world {

int add_world_class(PyObject*) { return 0; }

}  // namespace tervalo::world
