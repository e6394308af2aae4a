{
  # The add-on links the sensor library by its own name (phidget21). By
  # default that is the simulated library built here; with
  # calorix_vendor_library=1 it is the vendor's installed library instead.
  # Linux is the only platform built and tested here; the Windows and macOS
  # conditions below name the vendor library as it installs there and are
  # untested.
  'variables': {
    'calorix_vendor_library%': 0,
  },
  'target_defaults': {
    'cflags_cc!': ['-fno-exceptions', '-std=gnu++14', '-std=gnu++17'],
    # The host's headers are system headers: their warnings are not ours.
    'cflags_cc': ['-std=c++17', '-Wall', '-Wextra', '-Werror', '-isystem', '<(node_root_dir)/include/node'],
    'cflags': ['-Wall', '-Wextra'],
    'include_dirs': ['src/calorix'],
    'xcode_settings': {
      'CLANG_CXX_LANGUAGE_STANDARD': 'c++17',
      'OTHER_CPLUSPLUSFLAGS': ['-Wall', '-Wextra'],
      'MACOSX_DEPLOYMENT_TARGET': '10.15',
    },
    'msvs_settings': {
      'VCCLCompilerTool': {'AdditionalOptions': ['/std:c++17', '/W3']},
    },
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
        'src/calorix/objects.cc',
      ],
      'conditions': [
        ['OS=="linux" and calorix_vendor_library==0', {
          'dependencies': ['phidget21'],
          'ldflags': ['-Wl,-rpath,\'$$ORIGIN\'', '-Wl,--enable-new-dtags'],
        }],
        ['OS=="linux" and calorix_vendor_library==1', {
          'libraries': ['-lphidget21'],
        }],
        ['OS=="win"', {
          'libraries': ['phidget21.lib'],
          'conditions': [
            ['target_arch=="x64"', {'library_dirs': ['$(ProgramFiles)/Phidgets/x64']}],
            ['target_arch=="ia32"', {'library_dirs': ['$(ProgramFiles)/Phidgets']}],
          ],
        }],
        ['OS=="mac"', {
          'libraries': ['-F/Library/Frameworks', '-framework Phidget21'],
          'xcode_settings': {'OTHER_CFLAGS': ['-F/Library/Frameworks']},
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
            'src/simulator/load.cc',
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
            'src/simulator/napi.cc',
            'src/simulator/probe.cc',
          ],
        },
      ],
    }],
  ],
}
