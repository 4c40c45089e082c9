#include "widgets/artwork.h"
