#include "service/notifier.h"
