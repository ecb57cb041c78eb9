import { lazy, Suspense, useState, type ComponentType } from 'react';
import { Route, Routes } from 'react-router-dom';
import { SignIn } from '../accounts/SignIn';
import { Home } from '../profiles/Home';
import { NotFound } from './NotFound';
import { RequireAuth } from './RequireAuth';

// Home and sign-in come with the first script; every other screen is a chunk of its own, loaded
// when first opened and fetched ahead once the first screen is up (preloadScreens), so starting
// parses only what the first screen draws.
const loaders: (() => Promise<unknown>)[] = [];
function screen<M>(load: () => Promise<M>, pick: (m: M) => ComponentType) {
  let loaded: ComponentType | undefined;
  const fetch = () => load().then((m) => (loaded = pick(m)));
  loaders.push(fetch);
  const Lazy = lazy(() => fetch().then((C) => ({ default: C })));
  // Once fetched, drawn at once (no fallback frame); the choice holds for the mount.
  return function Screen() {
    const [Chosen] = useState(() => loaded ?? Lazy);
    return <Chosen />;
  };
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
  for (const load of loaders) load().catch(() => undefined);
}

// Paths match without regard to letter case or a trailing slash; a fixed path wins over a
// parameter, a parameter over the catch-all.
export function AppRoutes() {
  return (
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
  );
}
