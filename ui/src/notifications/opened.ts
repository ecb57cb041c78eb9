import { useEffect } from 'react';
import { useNavigate } from 'react-router-dom';
import { onUpdate } from '../bridge/bridge';

// A desktop notification clicked: the host has raised the window; show what it was about,
// from whatever screen is open (not only those with the frame).
export function useNotificationOpened() {
  const navigate = useNavigate();
  useEffect(
    () =>
      onUpdate((u) => {
        if (u['@type'] !== 'updateNotificationOpened') return;
        if (u.path === '/DirectMessaging' && u.userID) navigate('/DirectMessaging', { state: { userID: u.userID } });
        else if (u.path === '/AddFriends') navigate('/AddFriends');
      }),
    [navigate],
  );
}
