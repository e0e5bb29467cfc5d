#include "support/ini.h"
