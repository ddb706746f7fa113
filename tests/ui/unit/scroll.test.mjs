import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ScrollMemory } from '../../../app/ui/src/lib/scroll.js';

test('scroll memory keeps the 64 most recently saved keys', () => {
  const memory = new ScrollMemory();
  for (let index = 0; index < 65; index += 1) memory.save(`key-${index}`, index, index * 2);
  assert.equal(memory.has('key-0'), false);
  assert.deepEqual(memory.get('key-0'), { left: 0, top: 0 });
  assert.deepEqual(memory.get('key-64'), { left: 64, top: 128 });

  // Saving again counts as recent use: key-1 survives the next key, key-2 does not.
  memory.save('key-1', 5, 5);
  memory.save('key-65', 0, 0);
  assert.equal(memory.has('key-1'), true);
  assert.equal(memory.has('key-2'), false);
});
