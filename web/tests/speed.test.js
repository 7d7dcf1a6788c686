import { test } from 'node:test'
import assert from 'node:assert/strict'
import { SpeedMeter } from '../src/uploads/speed.js'

test('speed is a smoothed average and time left follows from it', () => {
  const meter = new SpeedMeter({ smoothing: 0.5, minInterval: 500 })
  meter.sample(0, 0)
  meter.sample(1000, 1000) // 1000 B/s
  assert.equal(meter.bytesPerSecond, 1000)
  meter.sample(1500, 1200) // too soon: ignored
  assert.equal(meter.bytesPerSecond, 1000)
  meter.sample(4000, 2000) // 3000 B/s → halfway
  assert.equal(meter.bytesPerSecond, 2000)
  assert.equal(meter.secondsLeft(6000), 3)
  assert.equal(new SpeedMeter().secondsLeft(10), Infinity)
  assert.equal(meter.secondsLeft(0), 0)
})
