// What a suite needs from tests/e2e/run (the app under test, the engine, the peers it starts),
// as the reason to skip: false when everything is there.
//   const skip = suiteNeeds({ engine: true, peers: ['PULSE_SERVER'] }) || otherReason;
export function suiteNeeds({ engine = false, peers = [] } = {}) {
  const env = process.env;
  if (!env.MURMEL_APP) return 'the murmel executable is not built';
  if (engine && !(env.MURMEL_WHISPER_CLI && env.MURMEL_TEST_MODEL)) {
    return 'no engine (run through tests/e2e/run)';
  }
  const absent = peers.filter((name) => !env[name]);
  if (absent.length) return `no ${absent.join(', ')} (run through tests/e2e/run)`;
  return false;
}
