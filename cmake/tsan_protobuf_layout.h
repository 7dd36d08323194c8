// Included before every C++ file of a -DSANITIZE=thread build.
//
// protobuf's map_field.h adds two members to MapFieldBase when it sees __SANITIZE_THREAD__, so
// code compiled with -fsanitize=thread lays the class out in 80 bytes while Debian's libprotobuf,
// built without it, uses 72: reflection inside the library (AddMessage on a map field) then reads
// the wrong offsets and crashes. Reading that header once with the macro hidden gives our code the
// library's layout; its include guard keeps later includes from changing it. Everything else
// (libstdc++, absl, gRPC) still sees the macro.
#pragma once

#include <cstddef>  // libstdc++'s configuration first, with the macro in place

#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
