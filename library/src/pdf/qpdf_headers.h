#pragma once
// qpdf's headers, for every file that talks to the object model.
//
// qpdf's JSON.hh does not compile with clang before 16 in C++20 with
// libstdc++ (a defaulted virtual destructor instantiates std::vector<JSON>
// while JSON is still incomplete). The library never uses qpdf's JSON, so
// with such a compiler the class is only declared and its header skipped.
#if defined(__clang__) && __clang_major__ < 16 && !defined(JSON_HH)
#define JSON_HH
class JSON;
#endif

#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFTokenizer.hh>
