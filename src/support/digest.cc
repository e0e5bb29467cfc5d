#include "support/digest.h"
