# Sourced by scripts/run and scripts/test, which share the normal build tree
# "build": its CMake options, the same for both so that neither rebuilds the
# other's tree. Line tables only: enough for a crash's trace, and a third
# less to compile than full debug information.
normal_tree_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
