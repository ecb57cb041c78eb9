import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './frame/tokens.css';
import './frame/placeholder.css';
import { Placeholder } from './frame/Placeholder';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Placeholder />
  </StrictMode>,
);
