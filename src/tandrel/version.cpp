#include "tandrel/version.h"
