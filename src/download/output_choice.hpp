// Where the command line says the media bytes go.
#pragma once

#include <string>

namespace wsd {

struct output_choice {
    enum class kind {
        named_after_item, // IDENTIFIER.mp4, as a path from the current directory
        file,             // this path, or IDENTIFIER.mp4 inside it should it be a directory
        directory,        // IDENTIFIER.mp4 inside this directory
        standard_output,  // written as they arrive
    };
    kind where = kind::named_after_item;
    std::string path;

    bool is_standard_output() const { return where == kind::standard_output; }
};

} // namespace wsd
