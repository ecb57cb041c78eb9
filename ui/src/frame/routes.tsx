import { Route, Routes } from 'react-router-dom';
import { AuthCallback } from '../accounts/AuthCallback';
import { ForgotPassword } from '../accounts/ForgotPassword';
import { ResetPassword } from '../accounts/ResetPassword';
import { Settings } from '../accounts/Settings';
import { SignIn } from '../accounts/SignIn';
import { SignUp } from '../accounts/SignUp';
import { Terms } from '../accounts/Terms';
import { CreateProfile } from '../profiles/CreateProfile';
import { AddFriends } from '../profiles/AddFriends';
import { Home } from '../profiles/Home';
import { DirectMessaging } from '../messaging/DirectMessaging';
import { Profile } from '../profiles/Profile';
import { ProfileSettings } from '../profiles/ProfileSettings';
import { CreateServer } from '../servers/CreateServer';
import { SearchServer } from '../servers/SearchServer';
import { ServerPage } from '../servers/ServerPage';
import { NotFound } from './NotFound';
import { RequireAuth } from './RequireAuth';

// Paths match without regard to letter case or a trailing slash; a fixed path wins over a
// parameter, a parameter over the catch-all.
export function AppRoutes() {
  return (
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
  );
}
