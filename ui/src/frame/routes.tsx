import { Component, Fragment, lazy, Suspense, useState, type ComponentType, type ReactNode } from 'react';
import { Route, Routes, useLocation } from 'react-router-dom';
import { SignIn } from '../accounts/SignIn';
import { Home } from '../profiles/Home';
import { NotFound } from './NotFound';
import { RequireAuth } from './RequireAuth';

// Home and sign-in come with the first script; every other screen is a chunk of its own, loaded
// when first opened and fetched ahead once the first screen is up (preloadScreens), so starting
// parses only what the first screen draws.
const screens: { fetch: () => Promise<unknown>; retry: () => void }[] = [];

// A screen's code that could not be fetched (a browser tab whose network dropped while its
// `corvel --serve` kept running). The browsers' own wording for a failed dynamic import.
class ScreenLoadError extends Error {}
const unfetched = (e: unknown) =>
  e instanceof Error && /dynamically imported module|Importing a module script failed/.test(e.message);

function screen<M>(load: () => Promise<M>, pick: (m: M) => ComponentType) {
  let loaded: ComponentType | undefined;
  let failed = false;
  let mountedAt: unknown; // the navigation the newest mount was drawn for
  const fetch = () => load().then((m) => (loaded = pick(m)));
  const fresh = (): ComponentType =>
    lazy(() =>
      fetch().then(
        (C) => ({ default: C }),
        (err) => {
          // A screen that fails as it runs is a fault in it, for the page's boundary.
          if (!unfetched(err)) throw err;
          failed = true;
          throw new ScreenLoadError((err as Error).message);
        },
      ),
    );
  let current = fresh();
  const retry = () => {
    if (!failed) return;
    failed = false;
    current = fresh();
  };
  screens.push({ fetch, retry });
  // Once fetched, drawn at once (no fallback frame); the choice holds for the mount. React keeps
  // a failed lazy component failed and draws it again while retrying the same navigation, so a
  // fresh one is made only for another navigation (a new location) or "Tekrar Dene".
  return function Screen() {
    const location = useLocation();
    const [Chosen] = useState(() => {
      if (loaded) return loaded;
      if (mountedAt !== location) retry();
      mountedAt = location;
      return current;
    });
    return <Chosen />;
  };
}

const retryFailedScreens = () => screens.forEach((s) => s.retry());

// A screen that could not be fetched says so in its place, so the frame and a running call stay;
// "Tekrar Dene" or opening it again fetches it again. Any other error goes on to the page's
// boundary.
class ScreenBoundary extends Component<{ path: string; children: ReactNode }, { error: unknown; path: string; attempt: number }> {
  state = { error: null as unknown, path: this.props.path, attempt: 0 };

  static getDerivedStateFromProps(props: { path: string }, state: { path: string }) {
    return props.path === state.path ? null : { error: null, path: props.path };
  }

  static getDerivedStateFromError(error: unknown) {
    return { error };
  }

  render() {
    const { error, attempt } = this.state;
    if (!error) return <Fragment key={attempt}>{this.props.children}</Fragment>;
    if (!(error instanceof ScreenLoadError)) throw error;
    const again = () => {
      retryFailedScreens();
      this.setState({ error: null, attempt: attempt + 1 });
    };
    return (
      <main className="screen-unloaded" role="alert" data-testid="screen-unloaded">
        <p>Bu ekran yüklenemedi. Bağlantını kontrol edip tekrar dene.</p>
        <button type="button" onClick={again}>
          Tekrar Dene
        </button>
      </main>
    );
  }
}

const Settings = screen(() => import('../accounts/Settings'), (m) => m.Settings);
const SignUp = screen(() => import('../accounts/SignUp'), (m) => m.SignUp);
const ForgotPassword = screen(() => import('../accounts/ForgotPassword'), (m) => m.ForgotPassword);
const Terms = screen(() => import('../accounts/Terms'), (m) => m.Terms);
const AuthCallback = screen(() => import('../accounts/AuthCallback'), (m) => m.AuthCallback);
const ResetPassword = screen(() => import('../accounts/ResetPassword'), (m) => m.ResetPassword);
const CreateProfile = screen(() => import('../profiles/CreateProfile'), (m) => m.CreateProfile);
const AddFriends = screen(() => import('../profiles/AddFriends'), (m) => m.AddFriends);
const Profile = screen(() => import('../profiles/Profile'), (m) => m.Profile);
const ProfileSettings = screen(() => import('../profiles/ProfileSettings'), (m) => m.ProfileSettings);
const DirectMessaging = screen(() => import('../messaging/DirectMessaging'), (m) => m.DirectMessaging);
const CreateServer = screen(() => import('../servers/CreateServer'), (m) => m.CreateServer);
const SearchServer = screen(() => import('../servers/SearchServer'), (m) => m.SearchServer);
const ServerPage = screen(() => import('../servers/ServerPage'), (m) => m.ServerPage);

let preloaded = false;
export function preloadScreens() {
  if (preloaded) return;
  preloaded = true;
  for (const s of screens) s.fetch().catch(() => undefined);
}

// Paths match without regard to letter case or a trailing slash; a fixed path wins over a
// parameter, a parameter over the catch-all.
export function AppRoutes() {
  const { pathname } = useLocation();
  return (
    <ScreenBoundary path={pathname}>
      <Suspense fallback={null}>
        <Routes>
          <Route path="/" element={<RequireAuth><Home /></RequireAuth>} />
          <Route path="/Home" element={<RequireAuth><Home /></RequireAuth>} />
          <Route
            path="/Settings"
            element={
              <RequireAuth>
                <Settings />
              </RequireAuth>
            }
          />
          <Route path="/AddFriends" element={<RequireAuth><AddFriends /></RequireAuth>} />
          <Route path="/SearchServer" element={<RequireAuth><SearchServer /></RequireAuth>} />
          <Route path="/Profile" element={<RequireAuth><Profile /></RequireAuth>} />
          <Route path="/ProfileSettings" element={<RequireAuth><ProfileSettings /></RequireAuth>} />
          <Route path="/DirectMessaging" element={<RequireAuth><DirectMessaging /></RequireAuth>} />
          <Route path="/create-server" element={<RequireAuth><CreateServer /></RequireAuth>} />
          <Route path="/server/:serverId/*" element={<RequireAuth><ServerPage /></RequireAuth>} />
          <Route path="/login" element={<SignIn />} />
          <Route path="/signin" element={<SignUp />} />
          <Route path="/forgetPassword" element={<ForgotPassword />} />
          <Route path="/terms" element={<Terms />} />
          <Route path="/auth/callback" element={<AuthCallback />} />
          <Route path="/reset-password" element={<ResetPassword />} />
          <Route path="/create_profile" element={<RequireAuth requireProfile={false}><CreateProfile /></RequireAuth>} />
          <Route path="*" element={<NotFound />} />
        </Routes>
      </Suspense>
    </ScreenBoundary>
  );
}
