#include "world/world.hpp"
