#pragma once

// The core is one shared library that both Python extension modules link, so that they share
// one node pool. It is built with hidden visibility; what carries this mark is its API.
#define TESSALY_API __attribute__((visibility("default")))
