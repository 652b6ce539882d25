// Text the operator configured, or a client sent, put into a page: always text, never markup.
#pragma once
#include <string>
#include <string_view>

/** text with &, <, >, " and ' written as HTML entities. Any thread. */
std::string html_escape(std::string_view text);
