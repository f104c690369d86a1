// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Entry.h"

int main() {
    return runEntry();
}
