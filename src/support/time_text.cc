#include "support/time_text.h"
