#include "runtime/result.hpp"
