// Lines in the editor's output panel.
#pragma once

#include "value_types.h"

namespace velto {

// Holds no state; its functions go through the host table, so they may be called only between init
// and terminate.
class Velto {
public:
    static void print(const String& message);
    static void print_warning(const String& description, const String& function, const String& file,
                              int line);
    static void print_error(const String& description, const String& function, const String& file,
                            int line);
};

} // namespace velto
