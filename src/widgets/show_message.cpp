#include "widgets/show_message.h"
