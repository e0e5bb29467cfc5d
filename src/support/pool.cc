#include "support/pool.h"
