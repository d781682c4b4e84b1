#pragma once
// The many-page text document of the page benchmarks.

#include <filesystem>

namespace bench {

// `pages` pages of seven text lines each, in groups of 100 below the root
// (one group when `flat`); with `empty_field` an AcroForm with one empty
// signature field whose widget is on page 1.
void writeManyPagesPdf(const std::filesystem::path& path, int pages, bool empty_field, bool flat);

}  // namespace bench
