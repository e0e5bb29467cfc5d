#include "support/media_type.h"
