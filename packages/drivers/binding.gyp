{
  # The add-on links the sensor library by its own name (phidget21). By
  # default that is the simulated library built here; with
  # calorix_vendor_library=1 it is the vendor's installed library instead.
  # Linux is the only platform built and tested here; the Windows and macOS
  # conditions below name the vendor library as it installs there and are
  # untested.
  #
  # calorix_werror=1 (scripts/build.js sets it in development trees and CI)
  # makes warnings errors; a user's install keeps them warnings, so that a
  # newer compiler's new warning never fails it. calorix_library_dir names
  # the folder of the vendor's library when it is not in a standard one.
  #
  # calorix_cxx_standard is the one statement of the C++ standard (17 or
  # 20), the one the host's headers need (scripts/headers.js reads their
  # V8 version). The standard flags of node-gyp and of the headers'
  # common.gypi are taken out, so that no order of flags decides it.
  'variables': {
    'calorix_vendor_library%': 0,
    'calorix_werror%': 0,
    'calorix_library_dir%': '',
    # 1 where the tests are there (a clone), 0 in an installed package.
    'calorix_test_probe%': '<!(node -p "+require(\'fs\').existsSync(\'test/probe/probe.cc\')")',
    'calorix_cxx_standard%': '<!(node scripts/headers.js cxx-standard "<(node_root_dir)")',
  },
  'target_defaults': {
    'cflags_cc!': ['-fno-exceptions', '-std=gnu++14', '-std=gnu++17', '-std=gnu++20'],
    # The host's headers are system headers: their warnings are not ours.
    'cflags_cc': ['-std=c++<(calorix_cxx_standard)', '-Wall', '-Wextra', '-isystem', '<(node_root_dir)/include/node'],
    'cflags': ['-Wall', '-Wextra'],
    'include_dirs': ['src/calorix'],
    'xcode_settings': {
      'OTHER_CPLUSPLUSFLAGS': ['-Wall', '-Wextra'],
      'MACOSX_DEPLOYMENT_TARGET': '10.15',
    },
    'msvs_settings': {
      'VCCLCompilerTool': {
        'AdditionalOptions!': ['-std:c++17', '-std:c++20', '/std:c++17', '/std:c++20'],
        'AdditionalOptions': ['/W3'],
      },
    },
    'conditions': [
      # CI and development trees: the engine's next removals show one major
      # early, as errors like every other warning there.
      ['calorix_werror==1', {
        'defines': ['V8_IMMINENT_DEPRECATION_WARNINGS=1'],
        'cflags_cc': ['-Werror'],
        'xcode_settings': {'GCC_TREAT_WARNINGS_AS_ERRORS': 'YES'},
        'msvs_settings': {'VCCLCompilerTool': {'WarnAsError': 'true'}},
      }],
    ],
  },
  'targets': [
    {
      'target_name': 'calorix',
      'sources': [
        'src/calorix/calorix.cc',
        'src/calorix/device.cc',
        'src/calorix/manager.cc',
        'src/calorix/temperature_sensor.cc',
        'src/calorix/events.cc',
        'src/calorix/factories.cc',
        'src/calorix/texts.cc',
        'src/calorix/objects.cc',
        'src/calorix/device_arrays.cc',
        'src/calorix/reclaim.cc',
        'src/calorix/short_lock.cc',
        'src/calorix/sensor_library.cc',
      ],
      # The factories' script and the slot layouts it shares with the C++
      # code are made into two headers before anything compiles.
      'actions': [
        {
          'action_name': 'factory_source',
          'inputs': [
            'scripts/factory-source.js',
            'src/calorix/factories.js',
            'src/calorix/result_slots.js',
          ],
          'outputs': [
            '<(SHARED_INTERMEDIATE_DIR)/calorix/factory_layout.h',
            '<(SHARED_INTERMEDIATE_DIR)/calorix/factory_source.h',
          ],
          'action': ['node', 'scripts/factory-source.js', '<(SHARED_INTERMEDIATE_DIR)/calorix'],
        },
      ],
      'include_dirs': ['<(SHARED_INTERMEDIATE_DIR)'],
      # Only the host's entry points are exported (node.h marks them): calls
      # between the add-on's own files then go straight to their target
      # instead of through the symbol table.
      'cflags_cc': ['-fvisibility=hidden'],
      # The standard for Xcode and MSVC is set on the target itself: the
      # headers' common.gypi sets it in conditions of its target defaults,
      # which would win over a plain target default of ours.
      'xcode_settings': {
        'GCC_SYMBOLS_PRIVATE_EXTERN': 'YES',
        'CLANG_CXX_LANGUAGE_STANDARD': 'c++<(calorix_cxx_standard)',
      },
      'msvs_settings': {'VCCLCompilerTool': {'LanguageStandard': 'stdcpp<(calorix_cxx_standard)'}},
      'conditions': [
        # The add-on tells script which library it was built on: the
        # simulated one is built on Linux only, elsewhere it is the vendor's.
        ['OS=="linux" and calorix_vendor_library==0', {
          'defines': ['CALORIX_SENSOR_LIBRARY_VENDOR=0'],
        }, {
          'defines': ['CALORIX_SENSOR_LIBRARY_VENDOR=1'],
        }],
        ['OS=="linux" and calorix_vendor_library==0', {
          'dependencies': ['phidget21'],
          'ldflags': ['-Wl,-rpath,\'$$ORIGIN\'', '-Wl,--enable-new-dtags'],
        }],
        ['OS=="linux" and calorix_vendor_library==1', {
          'libraries': ['-lphidget21'],
          'conditions': [
            ['calorix_library_dir!=""', {
              'library_dirs': ['<(calorix_library_dir)'],
              'ldflags': ['-Wl,-rpath,<(calorix_library_dir)'],
            }],
          ],
        }],
        ['OS=="win"', {
          'libraries': ['phidget21.lib'],
          'conditions': [
            ['calorix_library_dir!=""', {'library_dirs': ['<(calorix_library_dir)']}],
            ['calorix_library_dir=="" and target_arch=="x64"', {'library_dirs': ['$(ProgramFiles)/Phidgets/x64']}],
            ['calorix_library_dir=="" and target_arch=="ia32"', {'library_dirs': ['$(ProgramFiles)/Phidgets']}],
          ],
        }],
        ['OS=="mac"', {
          'conditions': [
            ['calorix_library_dir!=""', {
              'libraries': ['-F<(calorix_library_dir)', '-framework Phidget21'],
              'xcode_settings': {'OTHER_CFLAGS': ['-F<(calorix_library_dir)']},
            }, {
              'libraries': ['-F/Library/Frameworks', '-framework Phidget21'],
              'xcode_settings': {'OTHER_CFLAGS': ['-F/Library/Frameworks']},
            }],
          ],
        }],
      ],
    },
  ],
  'conditions': [
    ['OS=="linux" and calorix_vendor_library==0', {
      'targets': [
        {
          # The simulated sensor library, under the vendor library's name.
          'target_name': 'phidget21',
          'type': 'shared_library',
          'product_prefix': 'lib',
          'product_dir': '<(PRODUCT_DIR)',
          'defines': ['CALORIX_SENSOR_LIBRARY_BUILD'],
          'cflags': ['-fvisibility=hidden'],
          'cflags_cc': ['-fvisibility=hidden'],
          'ldflags': ['-pthread'],
          'sources': [
            'src/simulator/world.cc',
            'src/simulator/handles.cc',
            'src/simulator/board.cc',
            'src/simulator/error_text.cc',
            'src/simulator/dispatcher.cc',
            'src/simulator/journal.cc',
            'src/simulator/library.cc',
            'src/simulator/simulator.cc',
            'src/simulator/instruments.cc',
          ],
        },
        {
          # The simulator's control add-on: plugs boards, injects failures,
          # reads the journal. It links the same library, so both share one
          # simulated world.
          'target_name': 'calorix_simulator',
          'dependencies': ['phidget21'],
          'ldflags': ['-Wl,-rpath,\'$$ORIGIN\'', '-Wl,--enable-new-dtags'],
          'sources': [
            'src/simulator/control.cc',
            'src/simulator/control_instruments.cc',
            'src/simulator/napi.cc',
          ],
        },
      ],
    }],
    # The simulator's own tests' probe: a C client of the sensor operations,
    # beside those tests. A package installed from the registry carries no
    # tests and builds no probe.
    ['OS=="linux" and calorix_vendor_library==0 and calorix_test_probe==1', {
      'targets': [
        {
          'target_name': 'calorix_probe',
          'dependencies': ['phidget21'],
          'include_dirs': ['src/simulator'],
          'ldflags': ['-Wl,-rpath,\'$$ORIGIN\'', '-Wl,--enable-new-dtags'],
          'sources': [
            'test/probe/probe.cc',
            'src/simulator/napi.cc',
          ],
        },
      ],
    }],
  ],
}
