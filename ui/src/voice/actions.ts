// The panel's and the screen area's requests to the voice session. They never fail towards the
// screen: a refusal is only logged, and the state the core reports shows what happened.
import { call } from '../bridge/bridge';
import type { Args, FunctionName } from '../bridge/bridge';

export function voiceCall<K extends FunctionName>(type: K, args: Args<K>): void {
  call(type, args).catch((err) => console.warn(`${type}:`, err));
}

export const setVoiceFlags = (flags: Args<'setVoiceFlags'>) => voiceCall('setVoiceFlags', flags);
