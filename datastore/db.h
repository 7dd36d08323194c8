// Every part of the db layer at once, for the includers that still name it.
#pragma once

#include "datastore/pool.h"
