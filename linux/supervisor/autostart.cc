#include "linux/supervisor/autostart.h"
