// The page's media engine: owns the browser's media objects and carries out the core's voice
// commands in the order they come, reporting what happens back. The core decides everything
// else (who offers, when the gate opens, volumes); nothing here keeps session state of its own.
import { call } from '../../bridge/bridge';
import type { Args } from '../../bridge/bridge';
import { levelOf, Playback } from './playback';

export type MediaEvent = Args<'voiceMediaEvent'>;
type Command = Record<string, unknown> & { op?: string };
type PeerKind = 'voice' | 'publish' | 'view';

interface Peer {
  pc: RTCPeerConnection;
  kind: PeerKind;
}

interface Microphone {
  generation: number;
  raw: MediaStream;
  ctx: AudioContext | null;
  nodes: AudioNode[];
  gate: GainNode | null;
  analyser: AnalyserNode | null;
  processed: MediaStream | null;
}

export interface MediaStreams {
  /** The own captured screen (self preview). */
  screen: MediaStream | null;
  /** The watched member's screen. */
  watched: MediaStream | null;
}

const LEVEL_INTERVAL_MS = 50;

export class MediaEngine {
  private chain: Promise<void> = Promise.resolve();
  private ctx: AudioContext | null = null;
  private mic: Microphone | null = null;
  // Microphone requests not yet answered, so a close for one of them stops its tracks.
  private opening = new Map<number, MediaStream | null>();
  private closedGenerations = new Set<number>();
  private peers = new Map<string, Peer>();
  private playback = new Map<string, Playback>();
  private gains = new Map<string, number>();
  private levelTimer: ReturnType<typeof setInterval> | null = null;
  private levelBuffer = new Uint8Array(new ArrayBuffer(512));
  private streams: MediaStreams = { screen: null, watched: null };
  private stopped = false;
  // The screen capture still wanted; a stop or a newer request makes a pending one stale.
  private screenGeneration = 0;

  constructor(
    private readonly report: (event: MediaEvent) => Promise<unknown> = (event) => call('voiceMediaEvent', event),
    private readonly onStreams: (streams: MediaStreams) => void = () => undefined,
  ) {}

  /** Queues commands behind every earlier one; a failing command is logged and the rest run. */
  enqueue(commands: Command[]) {
    for (const command of commands) {
      this.chain = this.chain
        .then(() => (this.stopped ? undefined : this.run(command)))
        .catch((err) => console.error(`voice command ${String(command.op)} failed:`, err));
    }
  }

  /** The page leaves the session: everything held is let go. */
  dispose() {
    this.stopped = true;
    for (const id of [...this.peers.keys()]) this.closePeer(id);
    this.stopScreen();
    this.closeMicrophone(undefined);
  }

  private send(event: MediaEvent) {
    this.report(event).catch((err) => console.warn('voiceMediaEvent:', err));
  }

  private setStreams(next: Partial<MediaStreams>) {
    this.streams = { ...this.streams, ...next };
    this.onStreams(this.streams);
  }

  private async run(c: Command) {
    switch (c.op) {
      case 'openMicrophone':
        return this.openMicrophone(Number(c.generation));
      case 'closeMicrophone':
        return this.closeMicrophone(typeof c.generation === 'number' ? c.generation : undefined);
      case 'setGate':
        return this.setGate(Boolean(c.open));
      case 'setMuted':
        for (const t of this.mic?.raw.getAudioTracks() ?? []) t.enabled = !c.muted;
        return;
      case 'createPeer':
        return this.createPeer(String(c.peerId), c.kind as PeerKind, Boolean(c.offer), (c.iceServers as string[]) ?? []);
      case 'remoteDescription':
        return this.remoteDescription(String(c.peerId), c.sdp as RTCSessionDescriptionInit);
      case 'addCandidate':
        return this.addCandidate(String(c.peerId), c.candidate as RTCIceCandidateInit);
      case 'closePeer':
        return this.closePeer(String(c.peerId));
      case 'setGain': {
        const gain = Number(c.gain);
        this.gains.set(String(c.peerId), gain);
        this.playback.get(String(c.peerId))?.setGain(gain);
        return;
      }
      case 'captureScreen':
        // Outside the queue: a picker left open must not hold up the call's other commands.
        this.screenGeneration = Number(c.generation) || this.screenGeneration + 1;
        void this.captureScreen(this.screenGeneration);
        return;
      case 'stopScreen':
        this.screenGeneration = -1; // any capture still pending is no longer wanted
        return this.stopScreen();
      default:
        console.warn('voice: unknown command', c.op);
    }
  }

  private async audioContext(): Promise<AudioContext> {
    if (!this.ctx || this.ctx.state === 'closed') this.ctx = new AudioContext();
    if (this.ctx.state === 'suspended') await this.ctx.resume().catch(() => undefined);
    return this.ctx;
  }

  // ---- the microphone ------------------------------------------------------------------------

  private async openMicrophone(generation: number) {
    this.opening.set(generation, null);
    let raw: MediaStream;
    try {
      raw = await navigator.mediaDevices.getUserMedia({
        audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true },
        video: false,
      });
    } catch (err) {
      this.opening.delete(generation);
      console.error('getUserMedia error:', err);
      this.send({ event: 'microphone', generation, ok: false, error: errorText(err) });
      return;
    }
    this.opening.delete(generation);
    // Left meanwhile, or the page let go of the session while the browser asked.
    if (this.closedGenerations.delete(generation) || this.stopped) {
      for (const t of raw.getTracks()) t.stop();
      return;
    }
    if (this.mic) this.closeMicrophone(undefined);
    const mic: Microphone = { generation, raw, ctx: null, nodes: [], gate: null, analyser: null, processed: null };
    try {
      const ctx = await this.audioContext();
      const source = ctx.createMediaStreamSource(raw);
      const filter = ctx.createBiquadFilter();
      filter.type = 'highpass';
      filter.frequency.value = 85;
      const gate = ctx.createGain();
      gate.gain.value = 1;
      const destination = ctx.createMediaStreamDestination();
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 512;
      analyser.smoothingTimeConstant = 0.15;
      source.connect(filter);
      filter.connect(gate);
      gate.connect(destination);
      filter.connect(analyser);
      Object.assign(mic, { ctx, nodes: [source, filter, gate, analyser], gate, analyser, processed: destination.stream });
    } catch (err) {
      console.error('Output chain error:', err);
    }
    if (this.stopped) {
      for (const t of raw.getTracks()) t.stop();
      for (const n of mic.nodes) n.disconnect();
      return;
    }
    this.mic = mic;
    this.startLevels();
    this.send({ event: 'microphone', generation, ok: true });
  }

  private closeMicrophone(generation: number | undefined) {
    if (generation !== undefined && this.mic?.generation !== generation) {
      // A request still waiting for the browser: its tracks stop when they arrive.
      if (this.opening.has(generation)) this.closedGenerations.add(generation);
      return;
    }
    const mic = this.mic;
    this.mic = null;
    this.stopLevels();
    if (mic) {
      for (const t of mic.raw.getTracks()) t.stop();
      for (const t of mic.processed?.getTracks() ?? []) t.stop();
      for (const n of mic.nodes) n.disconnect();
    }
    for (const p of this.playback.values()) p.close();
    this.playback.clear();
    const ctx = this.ctx;
    this.ctx = null;
    if (ctx && ctx.state !== 'closed') ctx.close().catch(() => undefined);
  }

  private setGate(open: boolean) {
    const gate = this.mic?.gate;
    if (!gate) return;
    gate.gain.setTargetAtTime(open ? 1 : 0, gate.context.currentTime, open ? 0.02 : 0.2);
  }

  private outgoingTracks(): MediaStreamTrack[] {
    const mic = this.mic;
    if (!mic) return [];
    return (mic.processed ?? mic.raw).getAudioTracks();
  }

  private startLevels() {
    this.stopLevels();
    this.levelTimer = setInterval(() => {
      const levels: Record<string, number> = {};
      if (this.mic?.analyser) levels.self = levelOf(this.mic.analyser, this.levelBuffer);
      for (const [peerId, p] of this.playback) {
        const level = p.level(this.levelBuffer);
        if (level !== null) levels[peerId] = level;
      }
      this.send({ event: 'levels', levels });
    }, LEVEL_INTERVAL_MS);
  }

  private stopLevels() {
    if (this.levelTimer !== null) clearInterval(this.levelTimer);
    this.levelTimer = null;
  }

  // ---- peer connections ----------------------------------------------------------------------

  private async createPeer(peerId: string, kind: PeerKind, offer: boolean, iceServers: string[]) {
    if (this.peers.has(peerId)) this.closePeer(peerId);
    const pc = new RTCPeerConnection({ iceServers: iceServers.map((urls) => ({ urls })) });
    this.peers.set(peerId, { pc, kind });
    if (kind === 'voice') {
      const stream = this.mic?.processed ?? this.mic?.raw;
      for (const t of this.outgoingTracks()) pc.addTrack(t, stream!);
    } else if (kind === 'publish' && this.streams.screen) {
      for (const t of this.streams.screen.getTracks()) pc.addTrack(t, this.streams.screen);
    }
    pc.onicecandidate = (e) => {
      if (e.candidate && this.peers.get(peerId)?.pc === pc) this.send({ event: 'localCandidate', peerId, candidate: e.candidate.toJSON() });
    };
    pc.onconnectionstatechange = () => {
      if (this.peers.get(peerId)?.pc === pc) this.send({ event: 'peerState', peerId, state: pc.connectionState });
    };
    pc.ontrack = (e) => {
      if (this.peers.get(peerId)?.pc !== pc) return;
      const stream = e.streams[0] ?? new MediaStream([e.track]);
      if (kind === 'voice') void this.play(peerId, stream);
      else if (kind === 'view' && this.streams.watched !== stream) {
        this.setStreams({ watched: stream });
        this.send({ event: 'remoteScreen', peerId });
      }
    };
    if (!offer) return;
    try {
      const description = await pc.createOffer();
      await pc.setLocalDescription(description);
      this.sendDescription(peerId, pc);
    } catch (err) {
      console.error(kind === 'voice' ? 'createOffer error:' : 'screen offer error:', err);
    }
  }

  private sendDescription(peerId: string, pc: RTCPeerConnection) {
    const local = pc.localDescription;
    if (local) this.send({ event: 'localDescription', peerId, sdp: { type: local.type, sdp: local.sdp } });
  }

  private async remoteDescription(peerId: string, sdp: RTCSessionDescriptionInit) {
    const peer = this.peers.get(peerId);
    if (!peer) return;
    const isOffer = sdp.type === 'offer';
    try {
      await peer.pc.setRemoteDescription(sdp);
      if (!isOffer) return;
      const answer = await peer.pc.createAnswer();
      await peer.pc.setLocalDescription(answer);
      this.sendDescription(peerId, peer.pc);
    } catch (err) {
      console.error(!isOffer ? 'answer handling error:' : peer.kind === 'voice' ? 'offer handling error:' : 'screen offer handling error:', err);
    }
  }

  private async addCandidate(peerId: string, candidate: RTCIceCandidateInit) {
    const peer = this.peers.get(peerId);
    if (!peer) return;
    try {
      await peer.pc.addIceCandidate(candidate);
    } catch (err) {
      console.error('addIceCandidate error:', err);
    }
  }

  private closePeer(peerId: string) {
    const peer = this.peers.get(peerId);
    this.peers.delete(peerId);
    peer?.pc.close();
    this.playback.get(peerId)?.close();
    this.playback.delete(peerId);
    if (peer?.kind === 'view') this.setStreams({ watched: null });
  }

  private async play(peerId: string, stream: MediaStream) {
    const existing = this.playback.get(peerId);
    if (existing?.stream === stream) return;
    existing?.close();
    const playback = new Playback(stream, this.gains.get(peerId) ?? 1);
    this.playback.set(peerId, playback);
    try {
      await playback.build(await this.audioContext());
    } catch (err) {
      console.error('WebAudio graph error:', err);
      playback.fallBackToElement();
    }
  }

  // ---- the own screen ------------------------------------------------------------------------

  private async captureScreen(generation: number) {
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getDisplayMedia({ video: true, audio: true }).catch((err) => {
        // Some sources cannot give sound; the picture alone is still worth sharing.
        if (err instanceof DOMException && (err.name === 'NotAllowedError' || err.name === 'NotSupportedError' || err.name === 'NotReadableError'))
          return navigator.mediaDevices.getDisplayMedia({ video: true });
        throw err;
      });
    } catch (err) {
      console.error('getDisplayMedia error:', err);
      if (generation === this.screenGeneration) this.send({ event: 'screenCaptured', generation, ok: false, error: errorText(err) });
      return;
    }
    if (this.stopped || generation !== this.screenGeneration) {
      for (const t of stream.getTracks()) t.stop();
      return;
    }
    this.stopScreen();
    this.setStreams({ screen: stream });
    const video = stream.getVideoTracks()[0];
    video?.addEventListener('ended', () => {
      if (this.streams.screen === stream) this.send({ event: 'screenEnded' });
    });
    this.send({ event: 'screenCaptured', generation, ok: true });
  }

  private stopScreen() {
    const screen = this.streams.screen;
    if (!screen) return;
    for (const t of screen.getTracks()) t.stop();
    this.setStreams({ screen: null });
  }
}

function errorText(err: unknown): string {
  if (err instanceof Error) return err.name && err.name !== 'Error' ? `${err.name}: ${err.message}` : err.message;
  return String(err);
}
