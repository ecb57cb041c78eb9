// One voice member's sound: a hidden muted <audio> keeps the remote stream flowing (Chromium
// delivers no WebAudio samples from a stream no element plays), and WebAudio plays it through
// the member's gain with an analyser beside it for the speaking level.

// Root-mean-square of the analyser's time-domain bytes around their 128 midpoint.
export function levelOf(analyser: AnalyserNode, buffer: Uint8Array<ArrayBuffer>): number {
  analyser.getByteTimeDomainData(buffer);
  let sum = 0;
  for (const b of buffer) {
    const v = (b - 128) / 128;
    sum += v * v;
  }
  return Math.sqrt(sum / buffer.length);
}

export class Playback {
  readonly element: HTMLAudioElement;
  private nodes: AudioNode[] = [];
  private gainNode: GainNode | null = null;
  private analyser: AnalyserNode | null = null;

  constructor(readonly stream: MediaStream, private gain: number) {
    const el = document.createElement('audio');
    el.autoplay = true;
    el.muted = true;
    el.setAttribute('playsinline', '');
    el.hidden = true;
    el.srcObject = stream;
    document.body.appendChild(el);
    el.play().catch(() => undefined);
    this.element = el;
  }

  build(ctx: AudioContext) {
    const source = ctx.createMediaStreamSource(this.stream);
    const gainNode = ctx.createGain();
    gainNode.gain.value = this.gain;
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 512;
    analyser.smoothingTimeConstant = 0.15;
    source.connect(gainNode);
    gainNode.connect(ctx.destination);
    source.connect(analyser);
    this.nodes = [source, gainNode, analyser];
    this.gainNode = gainNode;
    this.analyser = analyser;
  }

  // Without a graph the element itself plays, at its own volume (at most 1).
  fallBackToElement() {
    this.element.muted = false;
    this.element.volume = Math.min(1, Math.max(0, this.gain));
  }

  setGain(gain: number) {
    this.gain = gain;
    if (this.gainNode) this.gainNode.gain.value = gain;
    else if (!this.element.muted) this.element.volume = Math.min(1, Math.max(0, gain));
  }

  level(buffer: Uint8Array<ArrayBuffer>): number | null {
    return this.analyser ? levelOf(this.analyser, buffer) : null;
  }

  close() {
    for (const n of this.nodes) n.disconnect();
    this.nodes = [];
    this.gainNode = this.analyser = null;
    this.element.srcObject = null;
    this.element.remove();
  }
}
