#!/usr/bin/env node
'use strict';
// Live monitor of the temperature boards: see lib/monitor/ and --help.
require('../lib/monitor').main(process.argv.slice(2));
