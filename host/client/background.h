// A source's alpha flattened over a background before it is saved (PCX has no transparency),
// and the colour names that say which background.
#pragma once

#include <optional>
#include <string>

#include "host/client/image.h"

namespace pcxhost {

// A colour name in any case, "#rgb", "#rrggbb", "rrggbb" or "r,g,b"; nullopt for anything else.
std::optional<Rgb> parseColour(const std::string& text);
// The forms parseColour reads, for messages.
std::string colourForms();
// "not a colour: TEXT; give " and the forms: the words for a colour that does not parse.
std::string notAColour(const std::string& text);

// Drop an alpha channel that holds nothing but opaque pixels; blend the others over the
// background, or throw a Failure that says how to get past it.
void flatten(Image& image, const std::optional<Rgb>& background, const std::string& name);

} // namespace pcxhost
