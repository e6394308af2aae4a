'use strict';
// The koffi baseline: the same simulated library, called from script through
// koffi with handles it creates and opens itself through the library's own
// C API, building the same objects in script. Out values go through typed
// arrays reused across calls (koffi's fastest way for out pointers).
const fs = require('node:fs');
const path = require('node:path');
const koffi = require('koffi');
const { buildDir, sleep } = require('./common');

const TYPES = ['UNKNOWN', 'K', 'J', 'E', 'T'];

function libraryPath() {
  for (const name of ['libphidget21.so', 'phidget21.so']) {
    const candidate = path.join(buildDir, name);
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error(`no sensor library in ${buildDir}`);
}

function bind() {
  const lib = koffi.load(libraryPath());
  const f = (prototype) => lib.func(prototype);
  return {
    sensorCreate: f('int CPhidgetTemperatureSensor_create(_Out_ void **sensor)'),
    open: f('int CPhidget_open(void *device, int serialNumber)'),
    close: f('int CPhidget_close(void *device)'),
    remove: f('int CPhidget_delete(void *device)'),
    managerCreate: f('int CPhidgetManager_create(_Out_ void **manager)'),
    managerOpen: f('int CPhidgetManager_open(void *manager)'),
    managerClose: f('int CPhidgetManager_close(void *manager)'),
    managerDelete: f('int CPhidgetManager_delete(void *manager)'),
    attachedDevices: f('int CPhidgetManager_getAttachedDevices(void *manager, uint64_t *devices, int *count)'),
    freeDevices: f('int CPhidgetManager_freeAttachedDevicesArray(void *devices)'),
    serialNumber: f('int CPhidget_getSerialNumber(void *device, int *out)'),
    deviceName: f('int CPhidget_getDeviceName(void *device, uint64_t *out)'),
    deviceVersion: f('int CPhidget_getDeviceVersion(void *device, int *out)'),
    deviceId: f('int CPhidget_getDeviceID(void *device, int *out)'),
    deviceClass: f('int CPhidget_getDeviceClass(void *device, int *out)'),
    libraryVersion: f('int CPhidget_getLibraryVersion(uint64_t *out)'),
    temperature: f('int CPhidgetTemperatureSensor_getTemperature(void *sensor, int input, double *out)'),
    ambient: f('int CPhidgetTemperatureSensor_getAmbientTemperature(void *sensor, double *out)'),
    inputCount: f('int CPhidgetTemperatureSensor_getTemperatureInputCount(void *sensor, int *out)'),
    ambientMax: f('int CPhidgetTemperatureSensor_getAmbientTemperatureMax(void *sensor, double *out)'),
    ambientMin: f('int CPhidgetTemperatureSensor_getAmbientTemperatureMin(void *sensor, double *out)'),
    thermocoupleType: f('int CPhidgetTemperatureSensor_getThermocoupleType(void *sensor, int input, int *out)'),
    temperatureMax: f('int CPhidgetTemperatureSensor_getTemperatureMax(void *sensor, int input, double *out)'),
    temperatureMin: f('int CPhidgetTemperatureSensor_getTemperatureMin(void *sensor, int input, double *out)'),
  };
}

// Opens its own sensor handle on `serialNumber` and its own manager, and
// waits until both see the board(s).
async function open(serialNumber, deviceCount) {
  const c = bind();
  const box = [null];
  const number = new Float64Array(1);
  const integer = new Int32Array(1);
  const pointer = new BigUint64Array(1);
  const count = new Int32Array(1);
  const text = (address) => (address === 0n ? '' : koffi.decode(address, 'char', -1));

  if (c.sensorCreate(box) !== 0) throw new Error('koffi: sensor create failed');
  const sensor = box[0];
  if (c.open(sensor, serialNumber) !== 0) throw new Error('koffi: open failed');
  if (c.managerCreate(box) !== 0) throw new Error('koffi: manager create failed');
  const manager = box[0];
  c.managerOpen(manager);
  const end = Date.now() + 10000;
  for (;;) {
    c.attachedDevices(manager, pointer, count);
    const seen = count[0];
    if (pointer[0] !== 0n) c.freeDevices(pointer[0]);
    if (c.temperature(sensor, 0, number) === 0 && seen >= deviceCount) break;
    if (Date.now() > end) throw new Error('koffi: the board never attached to its own handles');
    await sleep(2);
  }

  function getTemperature(input) {
    const code = c.temperature(sensor, input, number);
    return code === 0 ? { input, temperature: number[0] } : { input, err: code };
  }

  function getTemperatures(inputs) {
    const readings = [];
    for (let i = 0; i < inputs.length; i++) readings.push(getTemperature(inputs[i]));
    return readings;
  }

  function getAmbient() {
    const code = c.ambient(sensor, number);
    return code === 0 ? { temperature: number[0] } : { err: code };
  }

  // Each getter runs whatever the one before returned; a failed one leaves 0.
  function readInt(getter, handle) {
    integer[0] = 0;
    getter(handle, integer);
    return integer[0];
  }
  function readDouble(getter, handle, input) {
    number[0] = 0;
    if (input === undefined) getter(handle, number);
    else getter(handle, input, number);
    return number[0];
  }
  function readText(getter, handle) {
    pointer[0] = 0n;
    if (handle === undefined) getter(pointer);
    else getter(handle, pointer);
    return text(pointer[0]);
  }

  function device(handle) {
    const serial = readInt(c.serialNumber, handle);
    const deviceName = readText(c.deviceName, handle);
    const deviceVersion = readInt(c.deviceVersion, handle);
    const deviceId = readInt(c.deviceId, handle) >>> 0;
    const deviceClass = readInt(c.deviceClass, handle) >>> 0;
    const libraryVersion = readText(c.libraryVersion);
    return { serialNumber: serial, deviceName, deviceId, deviceClass, deviceVersion, libraryVersion };
  }

  function getDetails() {
    const identity = device(sensor);
    const numberOfInputs = readInt(c.inputCount, sensor);
    const ambientMax = readDouble(c.ambientMax, sensor);
    const ambientMin = readDouble(c.ambientMin, sensor);
    const inputs = {};
    for (let i = 0; i < numberOfInputs; i++) {
      integer[0] = 0;
      c.thermocoupleType(sensor, i, integer);
      const type = integer[0];
      inputs[i] = {
        input: i,
        temperatureMax: readDouble(c.temperatureMax, sensor, i),
        temperatureMin: readDouble(c.temperatureMin, sensor, i),
        thermocoupleType: TYPES[type >= 1 && type <= 4 ? type : 0],
      };
    }
    return {
      serialNumber: identity.serialNumber,
      deviceName: identity.deviceName,
      deviceId: identity.deviceId,
      deviceClass: identity.deviceClass,
      deviceVersion: identity.deviceVersion,
      libraryVersion: identity.libraryVersion,
      numberOfInputs,
      ambientMax,
      ambientMin,
      inputs,
    };
  }

  function listDevices() {
    pointer[0] = 0n;
    count[0] = 0;
    c.attachedDevices(manager, pointer, count);
    const list = pointer[0];
    const handles = list === 0n ? [] : koffi.decode(list, 'void *', count[0]);
    const devices = [];
    for (let i = 0; i < handles.length; i++) devices.push(device(handles[i]));
    if (list !== 0n) c.freeDevices(list);
    return devices;
  }

  function closeAll() {
    c.close(sensor);
    c.remove(sensor);
    c.managerClose(manager);
    c.managerDelete(manager);
  }

  return { getTemperature, getTemperatures, getAmbient, getDetails, listDevices, closeAll };
}

module.exports = { open, libraryPath };
