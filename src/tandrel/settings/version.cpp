#include "tandrel/settings/version.h"
