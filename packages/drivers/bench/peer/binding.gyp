{
  # Bench-only peers of the calorix add-on, built by bench/run.js into
  # bench/peer/build; never part of the package build. Two modules: `peer`
  # uses V8 directly as calorix does (the native-call floors, the bare event
  # transport, the drain and minimal-handler floors, malloc statistics; one
  # file per peer), `peer_napi` is the N-API module of the
  # thread-safe-function baseline.
  # The C++ standard is the add-on's own for these headers.
  'variables': {'peer_cxx_standard%': '<!(node ../../scripts/headers.js cxx-standard "<(node_root_dir)")'},
  'target_defaults': {
    'cflags_cc!': ['-fno-exceptions', '-std=gnu++14', '-std=gnu++17', '-std=gnu++20'],
    'cflags_cc': ['-std=c++<(peer_cxx_standard)', '-Wall', '-Wextra', '-Werror', '-isystem', '<(node_root_dir)/include/node'],
    'include_dirs': ['../../src/calorix'],
    'ldflags': ['-pthread'],
    'libraries': ['-ldl'],
  },
  'targets': [
    {
      'target_name': 'peer',
      'sources': ['peer.cc', 'transport.cc', 'library_floors.cc', 'drain_floor.cc', 'wake_mark.cc', 'minimal_handlers.cc'],
    },
    {'target_name': 'peer_napi', 'defines': ['NAPI_VERSION=8'], 'sources': ['tsfn.cc']},
  ],
}
